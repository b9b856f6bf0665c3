// A face whose index leaves out what it includes.
#pragma once

#include "x/y.hpp"
