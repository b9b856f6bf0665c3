#pragma once

#include "x/y.hpp"
#include "x/w/pub.hpp"
#include "x/v/q.hpp"
#include "missing.hpp"
