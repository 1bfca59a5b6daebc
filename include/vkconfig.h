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

/* The module directories, searched after -I and VESK5LIB. An installed
 * vesk finds them under its own prefix (the directory above the one the
 * program is in), so a tree installed anywhere runs from where it is; the
 * names below are relative to that prefix, and with the usual prefix
 * /usr/local they are /usr/local/lib/vesk5/... . */
#define VESK_PREFIX_DEFAULT   "/usr/local"
#define VESK_SITEARCH_REL     "/lib/vesk5/site_vesk/5.12.3/x86_64-linux"
#define VESK_SITELIB_REL      "/lib/vesk5/site_vesk/5.12.3"
#define VESK_ARCHLIB_REL      "/lib/vesk5/5.12.3/x86_64-linux"
#define VESK_PRIVLIB_REL      "/lib/vesk5/5.12.3"
#define VESK_SITELIB_STEM_REL "/lib/vesk5/site_vesk"
#define VESK_SITEARCH     VESK_PREFIX_DEFAULT VESK_SITEARCH_REL
#define VESK_SITELIB      VESK_PREFIX_DEFAULT VESK_SITELIB_REL
#define VESK_SITELIB_STEM VESK_PREFIX_DEFAULT VESK_SITELIB_STEM_REL
/* A program run from its build tree (VESK_BUILD_DIR) takes its script
 * modules from the source tree's lib/ (VESK_PRIVLIB_BUILD) and its
 * extensions, with their script halves, from the build tree's lib/. */
#ifdef VESK_PRIVLIB_BUILD
#define VESK_PRIVLIB      VESK_PRIVLIB_BUILD
#else
#define VESK_PRIVLIB      VESK_PREFIX_DEFAULT VESK_PRIVLIB_REL
#endif
#ifdef VESK_BUILD_DIR
#define VESK_ARCHLIB      VESK_BUILD_DIR "/lib"
#else
#define VESK_ARCHLIB      VESK_PREFIX_DEFAULT VESK_ARCHLIB_REL
#endif

#define VESK_DLEXT        "so"
#define VESK_SH_PATH      "/bin/sh"
#define VESK_CSH_PATH     "/bin/csh"
