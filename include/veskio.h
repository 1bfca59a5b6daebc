/* veskio.h */
#pragma once
