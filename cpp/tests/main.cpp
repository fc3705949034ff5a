// The unit tests of the core: what the Python tests cannot reach precisely.
#define DOCTEST_CONFIG_IMPLEMENT_WITH_MAIN
#include <doctest/doctest.h>
