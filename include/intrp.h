/* intrp.h */
#pragma once
