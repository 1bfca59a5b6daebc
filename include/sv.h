/* sv.h */
#pragma once
