/* pad.h */
#pragma once
