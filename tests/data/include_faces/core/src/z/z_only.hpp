// A folder without a face.
#pragma once

#include "x/x.hpp"
