// A sub-folder without a face.
#pragma once
