// The account screens' log (the web sign-in's too): why a sign-in was refused.
#pragma once

#include <QLoggingCategory>

namespace lumacap {

Q_DECLARE_LOGGING_CATEGORY(lcAccount)

}  // namespace lumacap
