// Private to its folder.
#pragma once
