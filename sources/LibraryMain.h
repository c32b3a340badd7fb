// Loading and unloading of the library's units, in dependency order.
#pragma once

void QVLibraryInit();
void QVLibraryFinalize();
