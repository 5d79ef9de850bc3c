// The wire protocol with the PC: 8-byte frames, replies, transfer runs.
#pragma once

// Serves frames from the serial line for ever.
void programmer_serve(void);
