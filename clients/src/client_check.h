// Start-up checks of the MCU command-line clients.
//
// Each check is written as the expression that must hold and, when it fails,
// ends the program through the C library's assertion report (file, line,
// function and the quoted expression) followed by abort(). Unlike assert(),
// these checks stay in release builds: several of them wrap the very call
// (connect, send) whose result they check.
#pragma once

#include <assert.h>

// clientCheck(expr): the report quotes expr as written.
#define clientCheck(expr) \
    ((expr) ? (void)0 : __assert_fail(#expr, __FILE__, __LINE__, __func__))

// clientCheckAs(expr, text): for checks whose reported expression cannot be
// spelled in C++ as is (a variable named after a keyword, expanded macros).
#define clientCheckAs(expr, text) \
    ((expr) ? (void)0 : __assert_fail(text, __FILE__, __LINE__, __func__))
