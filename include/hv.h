/* hv.h */
#pragma once
