// The face of a sub-folder that x/'s face does not name: the sub-folder is
// private to x/.
//
//   q.hpp  public within x/ only
#pragma once

#include "x/v/q.hpp"
