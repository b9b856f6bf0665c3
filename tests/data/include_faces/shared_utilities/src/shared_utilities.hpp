// A tree that breaks each rule of the face check once.
//
//   a.hpp  the one public header
#pragma once

#include "a.hpp"
