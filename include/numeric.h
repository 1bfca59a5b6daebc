/* numeric.h */
#pragma once
