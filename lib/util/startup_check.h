// Start-up checks of the MCU-side programs.
//
// Each check is written as the expression that must hold; when it fails, the
// program ends through the C library's assertion report (file, line, function and
// the quoted expression) and abort(). Unlike assert(), the checks stay in release
// builds: several of them wrap the very call (bind, connect, send) they check.
// The report goes through glibc's __assert_fail; a C library that names its
// assertion routine otherwise needs its name here, in this one place.
#pragma once

#include <assert.h>

// startupCheck(expr): the report quotes expr as written.
#define startupCheck(expr) startupCheckAs(expr, #expr)

// startupCheckAs(expr, text): for checks whose reported expression cannot be
// spelled in C++ as it stands (expanded macros, a name that is a C++ keyword).
#define startupCheckAs(expr, text) ((expr) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))
