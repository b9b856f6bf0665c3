// Private to x/w/, even from x/.
#pragma once
