#include "internal/console/uiserver/uiserver.h"

#include <gtest/gtest.h>
