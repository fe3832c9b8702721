/*
 * Defines the lcAccount logging category, under the name "lumacap.account".
 */
#include "Lumacap/Screens/Account/AccountLog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcAccount, "lumacap.account")

}  // namespace lumacap
