#include "internal/update/self.h"

#include <gtest/gtest.h>
