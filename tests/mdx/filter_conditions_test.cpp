#include "mdx/filter_conditions.h"
#include "mdx_fixtures.h"
#include <gtest/gtest.h>
