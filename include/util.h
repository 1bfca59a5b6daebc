/* util.h */
#pragma once
