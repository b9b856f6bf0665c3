#pragma once

#include "a.hpp"
#include "b.hpp"
#include "x/w/priv.hpp"
#include "x/v/q.hpp"
