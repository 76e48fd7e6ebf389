#pragma once
// The system's own socket declarations, for the files of this folder that
// call the socket functions every system names alike (getaddrinfo, bind,
// listen, getpeername, inet_ntop).
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
