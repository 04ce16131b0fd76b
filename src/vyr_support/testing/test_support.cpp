// Shared by every test executable: the precompiled test headers and gtest's main.
#include <gtest/gtest.h>
