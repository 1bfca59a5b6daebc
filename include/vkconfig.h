/* vkconfig.h: the one place that names this build's platform.
 *
 * Everything that reports where vesk runs ($^O, the architecture in -v,
 * the compiled-in @INC directories, the configuration summary) takes its
 * text from here, so that a port changes this file and nothing else. */
#pragma once

#define VESK_REVISION     5
#define VESK_VERSION      12
#define VESK_SUBVERSION   3
#define VESK_VERSION_TEXT "5.12.3"

#define VESK_OSNAME       "linux"
#define VESK_ARCHNAME     "x86_64-linux"

/* Compiled-in module directories, searched after -I and VESK5LIB. */
#define VESK_SITEARCH     "/usr/local/lib/vesk5/site_vesk/5.12.3/x86_64-linux"
#define VESK_SITELIB      "/usr/local/lib/vesk5/site_vesk/5.12.3"
#define VESK_ARCHLIB      "/usr/local/lib/vesk5/5.12.3/x86_64-linux"
/* A build tree names its source tree's lib/ here instead (the build
 * defines VESK_PRIVLIB_BUILD), so modules load without installing. */
#ifdef VESK_PRIVLIB_BUILD
#define VESK_PRIVLIB      VESK_PRIVLIB_BUILD
#else
#define VESK_PRIVLIB      "/usr/local/lib/vesk5/5.12.3"
#endif
#define VESK_SITELIB_STEM "/usr/local/lib/vesk5/site_vesk"

#define VESK_DLEXT        "so"
#define VESK_SH_PATH      "/bin/sh"
#define VESK_CSH_PATH     "/bin/csh"
