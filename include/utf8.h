/* utf8.h */
#pragma once
