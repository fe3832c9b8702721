/*
 * Defines the session log category, lumacap.session, that the header declares.
 */
#include "Lumacap/Screens/Session/SessionLog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcSession, "lumacap.session")

}  // namespace lumacap
