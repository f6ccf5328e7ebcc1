// Device layer of the co-processor's link: the SDIO character device as a handle
// with whole writes and timed reads. Nothing here knows about frames.
// The handle is owned by whoever opened it; close releases it and nulls the caller's
// pointer. Reads and writes only use the descriptor, so the link can hand the
// descriptor to other threads without sharing the heap cell.
#pragma once

struct esp_hosted_handle_t {
  int fd;
};

// Opens path read-write. The handle, or null (null path; "Failed to allocate memory"
// logged at level 1; perror("open: ") when the open fails). A terminal (the
// simulator's pty stands in for the device) is put into raw mode so that the line
// discipline passes the frames through untouched; the hub's device is not one.
esp_hosted_handle_t *esp_hosted_driver_open(const char *path);

// 0 when one write call takes all length bytes; else perror("write: ") and -1
// (-1 also for a null handle, a negative descriptor, null data or a length <= 0).
int esp_hosted_driver_write(const esp_hosted_handle_t *handle, const void *data, int length);

// Closes the device, releases the cell and nulls *handle. 0, or -1 for a missing
// handle or a failed close (perror("close:"); the cell is released all the same).
int esp_hosted_driver_close(esp_hosted_handle_t **handle);

// Waits up to timeout seconds for fd to become readable, then reads once up to size
// bytes. 0 on time-out (or at the end of the stream), negative on error, else the
// count read.
int sdio_hal_read(int fd, void *buf, int size, int timeout);
