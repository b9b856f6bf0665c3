// Private to x/, and so seen by its sub-folders.
#pragma once
