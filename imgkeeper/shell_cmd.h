// The platform's shell commands as the update runs them (fw_printenv, fw_setenv,
// upflash, upver, reboot): each waited for, its exit status the verdict. Commands are
// fixed texts or carry only names checked before (bootcmd.h).
#pragma once

// Runs command through the shell and collects its standard output into output
// (size bytes, NUL-terminated). 0 when the command exited with status 0; -1 when
// it failed (nonzero status, a signal), could not start, an argument is null, or
// it printed more than fits (the command has run all the same).
int run_cmd_capture(const char *command, char *output, int size);

// Runs command through the shell, its output read and dropped. 0 when it exited
// with status 0, -1 otherwise.
int run_cmd_status(const char *command);
