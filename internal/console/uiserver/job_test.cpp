#include "internal/console/uiserver/job.h"

#include <gtest/gtest.h>
