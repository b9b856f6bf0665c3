// A sub-folder's face.
//
//   pub.hpp  the sub-folder's one public header
#pragma once

#include "x/w/pub.hpp"
