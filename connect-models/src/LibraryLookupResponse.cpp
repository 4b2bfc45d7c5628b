/*
 * Encodes and decodes the library lookup answer and the summaries and details nested in it, each
 * as a JSON object whose decode reads back the keys its encode writes. A response holds lists of
 * song, album, playlist and collection details. Albums and playlists carry song summaries; a song
 * summary may carry an album summary, which may carry an artist summary; collections carry full
 * album details. Keys here are snake case, but song details embed a Song_V0 whose keys are camel
 * case.
 */
#include "SonavelConnectModels/LibraryLookupResponse.hpp"

using namespace SonavelConnectModels;
using Foundation::JSONDecodingNode;
using Foundation::JSONEncodingNode;

void Foundation::JSONCoding<LibraryArtistSummary>::encode(JSONEncodingNode& n, const LibraryArtistSummary& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("name", v.name);
}

LibraryArtistSummary Foundation::JSONCoding<LibraryArtistSummary>::decode(const JSONDecodingNode& n) {
    LibraryArtistSummary v;
    v.identifier = n.decode<std::string>("identifier");
    v.name = n.decode<std::string>("name");
    return v;
}

void Foundation::JSONCoding<LibraryAlbumSummary>::encode(JSONEncodingNode& n, const LibraryAlbumSummary& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    // The artist goes through encodeIfPresent and decodeIfPresent, so an album summary may come
    // without one.
    n.encodeIfPresent("artist", v.artist);
}

LibraryAlbumSummary Foundation::JSONCoding<LibraryAlbumSummary>::decode(const JSONDecodingNode& n) {
    LibraryAlbumSummary v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.artist = n.decodeIfPresent<LibraryArtistSummary>("artist");
    return v;
}

void Foundation::JSONCoding<LibrarySongSummary>::encode(JSONEncodingNode& n, const LibrarySongSummary& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    // Only the artist's name travels here, under artist_name, not an artist summary object.
    n.encode("artist_name", v.artistName);
    n.encodeIfPresent("album", v.album);
}

LibrarySongSummary Foundation::JSONCoding<LibrarySongSummary>::decode(const JSONDecodingNode& n) {
    LibrarySongSummary v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.artistName = n.decode<std::string>("artist_name");
    // The album is optional; when present it is decoded as an album summary, whose own artist is
    // optional too.
    v.album = n.decodeIfPresent<LibraryAlbumSummary>("album");
    return v;
}

void Foundation::JSONCoding<LibrarySongDetails>::encode(JSONEncodingNode& n, const LibrarySongDetails& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    // The asset URL is optional in both directions, while metadata is required.
    n.encodeIfPresent("asset_url", v.assetURL);
    n.encode("metadata", v.metadata);
}

LibrarySongDetails Foundation::JSONCoding<LibrarySongDetails>::decode(const JSONDecodingNode& n) {
    LibrarySongDetails v;
    v.identifier = n.decode<std::string>("identifier");
    v.assetURL = n.decodeIfPresent<Foundation::URL>("asset_url");
    // Song_V0 is decoded with its own camel-case keys, so a bad date inside it fails at a path
    // such as "metadata.releaseDate".
    v.metadata = n.decode<Song_V0>("metadata");
    return v;
}

void Foundation::JSONCoding<LibraryAlbumDetails>::encode(JSONEncodingNode& n, const LibraryAlbumDetails& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    // Unlike in LibraryAlbumSummary, the album artist here is a plain string, not an object.
    n.encode("artist", v.artist);
    n.encode("songs", v.songs);
    n.encode("genres", v.genres);
}

LibraryAlbumDetails Foundation::JSONCoding<LibraryAlbumDetails>::decode(const JSONDecodingNode& n) {
    LibraryAlbumDetails v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.artist = n.decode<std::string>("artist");
    // Album songs are summaries, not details, so each carries a title and artist name but no
    // Song_V0 metadata.
    v.songs = n.decode<std::vector<LibrarySongSummary>>("songs");
    // Because this is a std::set, repeated genres collapse into one entry.
    v.genres = n.decode<std::set<std::string>>("genres");
    return v;
}

void Foundation::JSONCoding<LibraryPlaylistDetails>::encode(JSONEncodingNode& n, const LibraryPlaylistDetails& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    n.encode("songs", v.songs);
}

LibraryPlaylistDetails Foundation::JSONCoding<LibraryPlaylistDetails>::decode(const JSONDecodingNode& n) {
    LibraryPlaylistDetails v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.songs = n.decode<std::vector<LibrarySongSummary>>("songs");
    return v;
}

void Foundation::JSONCoding<LibraryCollectionDetails>::encode(JSONEncodingNode& n, const LibraryCollectionDetails& v) {
    n.makeObject();
    n.encode("identifier", v.identifier);
    n.encode("title", v.title);
    // A collection nests full album details, each with its own song list, so one collection can
    // carry many songs.
    n.encode("albums", v.albums);
}

LibraryCollectionDetails Foundation::JSONCoding<LibraryCollectionDetails>::decode(const JSONDecodingNode& n) {
    LibraryCollectionDetails v;
    v.identifier = n.decode<std::string>("identifier");
    v.title = n.decode<std::string>("title");
    v.albums = n.decode<std::vector<LibraryAlbumDetails>>("albums");
    return v;
}

void Foundation::JSONCoding<LibraryLookupResponse>::encode(JSONEncodingNode& n, const LibraryLookupResponse& v) {
    n.makeObject();
    // All four lists are written on encode, empty ones included.
    n.encode("songs", v.songs);
    n.encode("albums", v.albums);
    n.encode("playlists", v.playlists);
    n.encode("collections", v.collections);
}

LibraryLookupResponse Foundation::JSONCoding<LibraryLookupResponse>::decode(const JSONDecodingNode& n) {
    LibraryLookupResponse v;
    // Each list may be missing or null: that is an empty list.
    v.songs = n.decodeIfPresent<std::vector<LibrarySongDetails>>("songs").value_or(std::vector<LibrarySongDetails>{});
    v.albums = n.decodeIfPresent<std::vector<LibraryAlbumDetails>>("albums").value_or(std::vector<LibraryAlbumDetails>{});
    v.playlists =
        n.decodeIfPresent<std::vector<LibraryPlaylistDetails>>("playlists").value_or(std::vector<LibraryPlaylistDetails>{});
    v.collections =
        n.decodeIfPresent<std::vector<LibraryCollectionDetails>>("collections").value_or(std::vector<LibraryCollectionDetails>{});
    return v;
}
