-- Run by the database server at every start: the site's database always exists.
CREATE DATABASE IF NOT EXISTS tessarhost CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;
