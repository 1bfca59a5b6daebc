/* scope.h */
#pragma once
