#include "internal/console/scheduler/scheduler.h"

#include <gtest/gtest.h>
