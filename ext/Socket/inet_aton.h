/* inet_aton.h: the dotted IPv4 address parser of Socket::inet_aton. */
#pragma once
#include <netinet/in.h>

/* Parses a zero-terminated dotted address (1 to 4 parts, each decimal,
 * 0-prefixed octal or 0x-prefixed hexadecimal) into *addr in network byte
 * order. False for anything else; the text may go on after white space. */
bool my_inet_aton(const char* text, struct in_addr* addr);
