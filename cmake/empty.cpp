// intentionally empty: an area with no sources yet
