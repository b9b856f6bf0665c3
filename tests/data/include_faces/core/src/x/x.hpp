// A face whose index leaves out what it includes.
//
//   w/w.hpp  a sub-folder the face names; its sub-folder v it leaves out
#pragma once

#include "x/y.hpp"
#include "x/w/w.hpp"
