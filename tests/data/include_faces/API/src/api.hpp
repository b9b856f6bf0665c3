#pragma once

#include "x/y.hpp"
#include "missing.hpp"
