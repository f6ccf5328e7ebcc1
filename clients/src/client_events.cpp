#include "client_events.h"

#include <sys/epoll.h>

int addEvent(int epollFd, int fd, uint32_t events)
{
    struct epoll_event event = {};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
}

int removeEvent(int epollFd, int fd, uint32_t events)
{
    struct epoll_event event = {};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, &event);
}
