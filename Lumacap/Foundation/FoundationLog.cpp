/*
 * Defines the lcFoundation logging category under the name "lumacap.foundation", by which its
 * messages can be filtered or enabled.
 */
#include "Lumacap/Foundation/FoundationLog.h"

namespace lumacap {

Q_LOGGING_CATEGORY(lcFoundation, "lumacap.foundation")

}  // namespace lumacap
