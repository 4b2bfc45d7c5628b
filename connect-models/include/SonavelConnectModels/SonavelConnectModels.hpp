#pragma once
// Every wire record of the device protocol and the access-token codec.

#include "SonavelConnectModels/Collection_V0.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "SonavelConnectModels/LibraryLookupResponse.hpp"
#include "SonavelConnectModels/Playlist_V0.hpp"
#include "SonavelConnectModels/ReleaseDate.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"
#include "SonavelConnectModels/TokenScope.hpp"
