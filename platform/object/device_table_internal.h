// Device table internals for the factory reset (not part of the interface).
#pragma once

// Removes and frees every device of every model; the models stay registered.
void zk_table_erase();
