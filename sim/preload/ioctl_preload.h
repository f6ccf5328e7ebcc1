// ioctl_preload: the one ioctl entry point of the simulation's LD_PRELOAD shims.
//
// A shim links ioctl_preload.cpp and defines simIoctl, which answers the requests
// it stands in for; every request it does not answer goes to the C library's ioctl
// unchanged.
#pragma once

// True when the shim answered request on fd, with ioctl's result in *result (and
// errno set as ioctl sets it); false hands the request on.
bool simIoctl(int fd, unsigned long request, void *arg, int *result);
