/* cv.h */
#pragma once
