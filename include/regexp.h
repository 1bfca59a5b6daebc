/* regexp.h */
#pragma once
