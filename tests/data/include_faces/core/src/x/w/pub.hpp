#pragma once

#include "x/p.hpp"
