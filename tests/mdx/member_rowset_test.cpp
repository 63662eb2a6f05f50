#include "mdx/member_rowset.h"
#include "mdx_fixtures.h"
#include <gtest/gtest.h>
