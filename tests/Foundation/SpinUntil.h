// Waiting in the foundation's tests: the shared helpers of the Qt test programs.
#pragma once

#include "QtTestWait.h"
