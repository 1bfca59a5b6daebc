/* Socket.cpp: Socket's compiled half: the address conversions the core
 * socket operators need, and the socket constants.
 *
 * An IPv4 address crosses the script interface as 4 bytes in network
 * order; socket addresses are the system's own records (sockaddr_in,
 * sockaddr_un) as byte strings, so what is packed here goes to bind and
 * connect unchanged and what accept and getsockname return unpacks here.
 * The constants are proxy constants installed at boot from the generated
 * tables, then the four INADDR_ addresses. */
#include "extsupport.h"
#include "inet_aton.h"
#include "Socket_constants.h"

#include <arpa/inet.h>
#include <cstddef>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

static constexpr const char* PACKAGE = "Socket";
static constexpr const char* XS_VERSION = "1.87_01";

/* Bytes of an IPv4 address. */
static constexpr STRLEN INADDR_BYTES = sizeof(struct in_addr);
static_assert(INADDR_BYTES == 4, "an IPv4 address is 4 bytes");
/* Where the path of a Unix-domain address starts, and how long it may be. */
static constexpr STRLEN SUN_PATH_OFFSET = offsetof(struct sockaddr_un, sun_path);
static constexpr STRLEN SUN_PATH_BYTES = sizeof(((struct sockaddr_un*)nullptr)->sun_path);

/* The bytes of an address argument. A character string is made bytes
 * first (unless the caller is under the bytes pragma), and one holding
 * characters above 255 cannot be an address. */
static const char* S_address_bytes(SV* sv, const char* fname, STRLEN* len) {
    SvGETMAGIC(sv);
    if (SvUTF8(sv) && !IN_BYTES && !Vesk_sv_utf8_downgrade(sv, true))
        Vesk_croak("Wide character in %s", fname);
    return SvPV_nomg(sv, *len);
}

static sa_family_t S_family_of(const char* record) {
    sa_family_t family;
    memcpy(&family, record, sizeof family);
    return family;
}

static void S_check_family(const char* fname, sa_family_t got, sa_family_t want) {
    if (got != want)
        Vesk_croak("Bad address family for %s, got %d, should be %d", fname, (int)got, (int)want);
}

XS(XS_Socket_constant) {
    ext_proxy_constant_xs(cv, PACKAGE);
}

XS(XS_Socket_inet_aton) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "host");
    STRLEN len;
    const char* const host = SvPV(ST(0), len);
    struct in_addr ip;
    /* A text with a NUL inside is neither an address nor a host name:
     * taking it only up to the NUL would answer for another name. */
    bool ok = memchr(host, '\0', len) == nullptr;
    if (ok && !(len > 0 && my_inet_aton(host, &ip))) {
        const struct hostent* const h = gethostbyname(host);
        ok = h && h->h_addrtype == AF_INET && h->h_length == (int)INADDR_BYTES;
        if (ok)
            memcpy(&ip, h->h_addr_list[0], INADDR_BYTES);
    }
    ST(0) = Vesk_sv_2mortal(ok ? Vesk_newSVpvn((const char*)&ip, INADDR_BYTES) : Vesk_newSV(0));
    XSRETURN(1);
}

XS(XS_Socket_inet_ntoa) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "ip_address_sv");
    STRLEN len;
    const U8* const ip = (const U8*)S_address_bytes(ST(0), "Socket::inet_ntoa", &len);
    if (len != INADDR_BYTES)
        ext_croak_bad_arg_length("Socket::inet_ntoa", len, INADDR_BYTES);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]));
    XSRETURN(1);
}

XS(XS_Socket_sockaddr_family) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sockaddr");
    STRLEN len;
    const char* const record = Vesk_sv_2pvbyte(ST(0), &len);
    if (len < sizeof(sa_family_t))
        Vesk_croak("Bad arg length for %s, length is %d, should be at least %d",
                   "Socket::sockaddr_family", (int)len, (int)sizeof(sa_family_t));
    ST(0) = ext_target_iv(S_family_of(record));
    XSRETURN(1);
}

XS(XS_Socket_pack_sockaddr_un) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "pathname");
    STRLEN len;
    const char* const path = SvPV(ST(0), len);
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    const STRLEN copied = len < SUN_PATH_BYTES ? len : SUN_PATH_BYTES;
    memcpy(sun.sun_path, path, copied);
    /* An abstract name (a leading NUL) is exactly as long as it is: its
     * trailing bytes would be part of the name. */
    const STRLEN packed = len >= 2 && path[0] == '\0' ? SUN_PATH_OFFSET + copied : sizeof sun;
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)&sun, packed));
    XSRETURN(1);
}

XS(XS_Socket_unpack_sockaddr_un) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sun_sv");
    STRLEN len;
    const char* const record = Vesk_sv_2pvbyte(ST(0), &len);
    /* The system hands out Unix-domain addresses cut after the path (just
     * the family for an unnamed socket), so any length from the family
     * field to the whole record is one. */
    if (len < SUN_PATH_OFFSET || len > sizeof(struct sockaddr_un))
        ext_croak_bad_arg_length("Socket::unpack_sockaddr_un", len, sizeof(struct sockaddr_un));
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    memcpy(&sun, record, len);
    S_check_family("Socket::unpack_sockaddr_un", sun.sun_family, AF_UNIX);
    const STRLEN field = len - SUN_PATH_OFFSET;
    const STRLEN path_len = field > 0 && sun.sun_path[0] == '\0'
        ? field : strnlen(sun.sun_path, field);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvn(sun.sun_path, path_len));
    XSRETURN(1);
}

XS(XS_Socket_pack_sockaddr_in) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "port, ip_address_sv");
    SV* const port_sv = ST(0);
    SvGETMAGIC(port_sv);
    const unsigned short port = SvIOK(port_sv) ? (unsigned short)SvIV_nomg(port_sv)
                                               : (unsigned short)SvUV_nomg(port_sv);
    STRLEN len;
    const char* const ip = S_address_bytes(ST(1), "Socket::pack_sockaddr_in", &len);
    if (len != INADDR_BYTES)
        ext_croak_bad_arg_length("Socket::pack_sockaddr_in", len, INADDR_BYTES);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    memcpy(&sin.sin_addr, ip, INADDR_BYTES);
    ST(0) = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)&sin, sizeof sin));
    XSRETURN(1);
}

XS(XS_Socket_unpack_sockaddr_in) {
    dXSARGS;
    if (items != 1)
        Vesk_croak_xs_usage(cv, "sin_sv");
    STRLEN len;
    const char* const record = Vesk_sv_2pvbyte(ST(0), &len);
    struct sockaddr_in sin;
    if (len != sizeof sin)
        ext_croak_bad_arg_length("Socket::unpack_sockaddr_in", len, sizeof sin);
    memcpy(&sin, record, sizeof sin);
    S_check_family("Socket::unpack_sockaddr_in", sin.sin_family, AF_INET);
    XS_EXTEND(2);
    ST(0) = Vesk_sv_2mortal(Vesk_newSViv(ntohs(sin.sin_port)));
    ST(1) = Vesk_sv_2mortal(Vesk_newSVpvn((const char*)&sin.sin_addr, INADDR_BYTES));
    XSRETURN(2);
}

XS(XS_Socket_inet_ntop) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "af, ip_address_sv");
    (void)SvIV(ST(0));
    (void)SvPV_nolen(ST(1));
    Vesk_croak("Socket::%s not implemented on this architecture", "inet_ntop");
}

XS(XS_Socket_inet_pton) {
    dXSARGS;
    if (items != 2)
        Vesk_croak_xs_usage(cv, "af, host");
    (void)SvIV(ST(0));
    (void)SvPV_nolen(ST(1));
    Vesk_croak("Socket::%s not implemented on this architecture", "inet_pton");
}

static const xs_function S_functions[] = {
    {"Socket::constant", XS_Socket_constant, nullptr},
    {"Socket::inet_aton", XS_Socket_inet_aton, nullptr},
    {"Socket::inet_ntoa", XS_Socket_inet_ntoa, nullptr},
    {"Socket::sockaddr_family", XS_Socket_sockaddr_family, nullptr},
    {"Socket::pack_sockaddr_un", XS_Socket_pack_sockaddr_un, nullptr},
    {"Socket::unpack_sockaddr_un", XS_Socket_unpack_sockaddr_un, nullptr},
    {"Socket::pack_sockaddr_in", XS_Socket_pack_sockaddr_in, nullptr},
    {"Socket::unpack_sockaddr_in", XS_Socket_unpack_sockaddr_in, nullptr},
    {"Socket::inet_ntop", XS_Socket_inet_ntop, nullptr},
    {"Socket::inet_pton", XS_Socket_inet_pton, nullptr},
    {nullptr, nullptr, nullptr},
};

/* The address constants: 4-byte strings, so not in the generated tables. */
struct address_constant { const char* name; in_addr_t host_order; };
static const address_constant S_addresses[] = {
    {"INADDR_ANY", INADDR_ANY},
    {"INADDR_LOOPBACK", INADDR_LOOPBACK},
    {"INADDR_NONE", INADDR_NONE},
    {"INADDR_BROADCAST", INADDR_BROADCAST},
};

extern "C" VK_EXPORT void boot_Socket(CV* cv) {
    dXSARGS;
    Vesk_xs_version_bootcheck(ax, items, XS_VERSION);
    Vesk_xs_register(S_functions, "Socket.c");
    ext_install_proxy_constants(PACKAGE, &socket_tables);
    HV* const stash = Vesk_get_hv("Socket::", GVFETCH_ADD);
    for (const address_constant& a : S_addresses) {
        const in_addr_t net = htonl(a.host_order);
        ext_constant_add_symbol(PACKAGE, stash, a.name, (I32)strlen(a.name),
                                Vesk_newSVpvn((const char*)&net, INADDR_BYTES));
    }
    VK_sub_generation++;
    Vesk_xs_boot_epilog(ax);
}
