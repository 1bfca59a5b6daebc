/* inet_aton.cpp: the dotted IPv4 address parser, on its own so that it
 * can be tested beside the system's.
 *
 * An address is 1 to 4 numbers joined by dots. Every number but the last
 * fills one byte; the last fills all the bytes left (32, 24, 16 or 8 bits).
 * A number is decimal, or octal after a leading 0, or hexadecimal after a
 * leading 0x. Each number is an unsigned 32-bit value that wraps; the
 * limits are checked only on the finished number. Digits 8 and 9 are taken
 * in octal too (value * 8 + digit), and an empty number is 0. */
#include "inet_aton.h"

#include <arpa/inet.h>
#include <cstdint>

/* Dotted parts an address holds at most: one per byte. */
static constexpr int MAX_PARTS = 4;

static bool S_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

/* The value of a digit in the base, or -1 when it is none. Decimal digits
 * count in every base. */
static int S_digit(char c, unsigned base) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (base == 16) {
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
    }
    return -1;
}

bool my_inet_aton(const char* cp, struct in_addr* addr) {
    if (!cp || !*cp)
        return false;
    uint32_t parts[MAX_PARTS];
    int stored = 0;
    uint32_t val;
    for (;;) {
        unsigned base = 10;
        if (*cp == '0') {
            base = 8;
            if (cp[1] == 'x' || cp[1] == 'X') {
                base = 16;
                cp += 2;
            }
        }
        val = 0;
        for (int d; (d = S_digit(*cp, base)) >= 0; cp++)
            val = val * base + (uint32_t)d;
        if (*cp != '.')
            break;
        if (stored == MAX_PARTS - 1 || val > 0xFF)
            return false;
        parts[stored++] = val;
        cp++;
    }
    if (*cp && !S_is_space(*cp))
        return false;

    /* The last number fills every byte the parts before it left. */
    static constexpr uint32_t LAST_PART_MAX[MAX_PARTS] = {0xFFFFFFFF, 0xFFFFFF, 0xFFFF, 0xFF};
    if (val > LAST_PART_MAX[stored])
        return false;
    for (int i = 0; i < stored; i++)
        val |= parts[i] << (8 * (3 - i));
    addr->s_addr = htonl(val);
    return true;
}
