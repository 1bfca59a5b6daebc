/* av.h */
#pragma once
