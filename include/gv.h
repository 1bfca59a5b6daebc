/* gv.h */
#pragma once
